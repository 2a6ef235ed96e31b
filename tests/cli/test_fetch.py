"""The robots.txt fetch behind `korvex audit <address>`, seen through the
report's "source" and "raw" fields, against servers started here."""

import re
import subprocess
import sys

import pytest

from cli_support import (PATIENCE, SERVER_ERROR_STATUSES, Close, Endless, Reply, Stall, audit_json, closed_port,
                         run_korvex, text_reply)

ROBOTS = "User-agent: *\nDisallow: /private\n"


def redirect(status, to):
    return Reply(status, "Moved", [("Location", to)], b"moved")


def chain(n, final):
    """n redirects /robots.txt -> /r1 -> ... -> /rn, then `final`."""
    def handler(req):
        path = req.target
        step = 0 if path == "/robots.txt" else int(path[2:])
        if step < n:
            return redirect(301 if step % 2 == 0 else 302, f"/r{step + 1}")
        return final
    return handler


@pytest.mark.parametrize("name, handler, check", [
    ("301 then 302 then 200", chain(2, text_reply(ROBOTS)), lambda s, r, o: (
        [x["status"] for x in s["redirects"]] == [301, 302]
        and s["finalUrl"] == s["redirects"][1]["to"] == o + "/r2"
        and s["httpStatus"] == 200 and r["raw"] == ROBOTS and not s["redirectLimit"])),
    ("five redirects then 200", chain(5, text_reply(ROBOTS)), lambda s, r, o: (
        len(s["redirects"]) == 5 and not s["redirectLimit"] and s["httpStatus"] == 200 and r["raw"] == ROBOTS)),
    ("six redirects stop unfollowed", chain(6, text_reply(ROBOTS)), lambda s, r, o: (
        len(s["redirects"]) == 6 and s["redirectLimit"] and s["httpStatus"] == 302
        and s["finalUrl"] == o + "/r5" and s["redirects"][5]["to"] == o + "/r6"
        and s["bytes"] == 0 and not s["truncated"] and s["contentType"] is None and r["raw"] == "")),
    ("relative location with a query", lambda req: (
        redirect(307, "../elsewhere/robots.txt?v=1&x=%20y") if req.target == "/robots.txt"
        else text_reply(ROBOTS)), lambda s, r, o: (
        s["redirects"] == [{"from": o + "/robots.txt", "status": 307, "to": o + "/elsewhere/robots.txt?v=1&x=%20y"}]
        and s["finalUrl"] == o + "/elsewhere/robots.txt?v=1&x=%20y" and r["raw"] == ROBOTS)),
    ("304 with a location is followed", lambda req: (
        redirect(304, "/real") if req.target == "/robots.txt" else text_reply(ROBOTS)), lambda s, r, o: (
        [x["status"] for x in s["redirects"]] == [304] and r["raw"] == ROBOTS)),
    ("302 without a location is the answer", lambda req: Reply(302, "Found", [], b"Disallow: /"), lambda s, r, o: (
        s["redirects"] == [] and s["httpStatus"] == 302 and s["bytes"] == 11 and r["raw"] == "")),
])
def test_redirects(serve, name, handler, check):
    server = serve(handler)
    origin = server.origin()
    code, report, err = audit_json(origin)
    assert code == 0, err
    source = report["source"]
    assert source["robotsUrl"] == origin + "/robots.txt"
    assert check(source, report, origin), source


@pytest.mark.parametrize("target", ["file:///etc/passwd", "ftp://127.0.0.1/robots.txt", "gopher://127.0.0.1/x"])
def test_redirect_to_another_scheme_is_a_failure(serve, target):
    server = serve(lambda req: redirect(302, target))
    code, out, err = run_korvex(["audit", server.origin(), "--format", "json"])
    assert code == 2 and out == b""
    lines = err.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"korvex: could not reach {target}: "), lines
    assert b"root:" not in err


@pytest.mark.parametrize("status, reason, body, content_type", [
    (200, "OK", ROBOTS, "text/plain; charset=utf-8"),
    (204, "No Content", "", None),
    (404, "Not Found", "<html><body>Not here</body></html>", "text/html"),
    (410, "Gone", "", "text/plain"),
    (500, "Internal Server Error", "<h1>oops</h1>", "text/html"),
    (503, "Service Unavailable", "busy", "text/plain"),
])
def test_every_status_is_an_answer(serve, status, reason, body, content_type):
    headers = [("Content-Type", content_type)] if content_type else []
    server = serve(lambda req: Reply(status, reason, headers, body.encode()))
    code, report, err = audit_json(server.origin())
    assert code == 0, err
    source = report["source"]
    assert (source["httpStatus"], source["contentType"], source["bytes"]) == (status, content_type, len(body))
    # Only a 2xx body is analysed.
    assert report["raw"] == (body if 200 <= status <= 299 else "")
    assert source["fetchedVia"] == "cli"


@pytest.mark.parametrize("status, verdict", [(500, "blocked"), (503, "blocked"), (404, "open"), (429, "open")])
def test_server_error_is_complete_disallow(serve, status, verdict):
    server = serve(lambda req: Reply(status, "Status", [("Content-Type", "text/plain")], ROBOTS.encode()))
    code, report, err = audit_json(server.origin())
    assert code == 0, err
    assert {c["verdict"] for c in report["crawlers"]} == {verdict}
    assert report["summary"]["defaultPolicy"]["verdict"] == verdict
    no_rules = [i["message"] for i in report["issues"] if i["id"] == "parser.noRules"]
    assert len(no_rules) == 1
    assert ("the server error means complete disallow (RFC 9309)" in no_rules[0]) == (verdict == "blocked")
    code, out, err = run_korvex(["audit", server.origin(), "-f", "markdown"])
    assert code == 0, err
    assert b"Every crawler may access everything" not in out
    # The fetch error makes no line ignored: no syntax errors to fix.
    assert b"syntax error" not in out
    assert (b"complete disallow (RFC 9309)" in out) == (verdict == "blocked")


SERVER_ERROR_ACTION = 'Fix the server error on /robots.txt. Google treats 5xx as "disallow everything"'
SERVER_ERROR_AI = "The server answered /robots.txt with an error, so everything is blocked."


@pytest.mark.parametrize("status, server_error", SERVER_ERROR_STATUSES)
def test_only_a_5xx_answer_is_a_server_error(serve, status, server_error):
    """A server error blocks everything, with its fetch warning, its action
    and AI card texts that say why, in every format; any other status,
    600 and above among them, leaves the site open and says none of that."""
    server = serve(lambda req: Reply(status, "Status", [("Content-Type", "text/plain")], ROBOTS.encode()))
    code, report, err = audit_json(server.origin())
    assert code == 0, err
    verdict = "blocked" if server_error else "open"
    assert {c["verdict"] for c in report["crawlers"]} == {verdict}
    assert {c["rootAllowed"] for c in report["crawlers"]} == {not server_error}
    assert report["summary"]["defaultPolicy"]["verdict"] == verdict
    assert any(i["id"] == "fetch.warn.serverError" for i in report["issues"]) == server_error
    # Each explanation, the crawler's note left out.
    explanation = SERVER_ERROR_AI if server_error else "No matching group, so everything is allowed."
    crawlers = [c for group in report["aiStatus"]["groups"] for c in group["crawlers"]]
    assert crawlers and all(c["explanation"].startswith(explanation) for c in crawlers), crawlers[:2]
    for fmt in ("markdown", "html"):
        code, out, err = run_korvex(["audit", server.origin(), "-f", fmt])
        assert code == 0, err
        text = out.decode()
        assert (SERVER_ERROR_ACTION in text or SERVER_ERROR_ACTION.replace('"', "&quot;") in text) == server_error
        assert ("the server error means complete disallow (RFC 9309)" in text) == server_error
        if server_error:
            assert "everything is allowed" not in text and "access everything" not in text


def test_html_page_with_200_is_analysed_as_text(serve):
    page = "<!DOCTYPE html><html><head><title>Home</title></head><body>Welcome</body></html>\n"
    server = serve(lambda req: text_reply(page, content_type="text/html"))
    code, report, err = audit_json(server.origin())
    assert code == 0 and report["raw"] == page
    assert any(i["kind"] == "fetch" for i in report["issues"]), report["issues"]


@pytest.mark.parametrize("body, bytes_, truncated, raw_end", [
    (b"#" * 524288, 524288, False, "#"),
    (b"#" * 524289, 524288, True, "#"),
    (b"#" * 600000, 524288, True, "#"),
    # A two-byte character whose first byte is the last one kept.
    (b"#" * 524287 + "é".encode() + b"tail", 524288, True, "\ufffd"),
    # Invalid bytes inside the kept part become U+FFFD too.
    (b"Disallow: /\xff\n", 13, False, "\n"),
], ids=["at-cap", "one-over", "far-over", "split-char", "invalid-byte"])
def test_body_cap(serve, body, bytes_, truncated, raw_end):
    server = serve(lambda req: Reply(200, "OK", [("Content-Type", "text/plain")], body))
    code, report, err = audit_json(server.origin())
    assert code == 0, err
    assert (report["source"]["bytes"], report["source"]["truncated"]) == (bytes_, truncated)
    assert report["raw"].endswith(raw_end)
    assert report["raw"].count("\ufffd") == (1 if b"\xff" in body or raw_end == "\ufffd" else 0)


def test_endless_body_stops_at_the_cap(serve):
    server = serve(lambda req: Endless())
    # Were the body not cut at the cap, only the time limit would end the
    # request, and the audit would fail.
    code, report, err = audit_json(server.origin(), "--timeout", "500")
    assert code == 0, err
    assert report["source"]["truncated"] and report["source"]["bytes"] == 524288


def test_stalling_server_is_bounded_by_the_time_limit(serve):
    server = serve(lambda req: Stall())
    code, out, err = run_korvex(["audit", server.origin(), "--timeout", "1"])
    lines = err.decode().splitlines()
    assert code == 2 and out == b""
    # The first attempt and the "www." retry, each ended by its time limit,
    # as the server holds a request until it closes: libcurl tells the time
    # it found passed, at least the second asked for (on a busy machine
    # more).
    ended = re.fullmatch(f"korvex: could not reach {re.escape(server.origin())}/robots.txt: "
                         r"Operation timed out after (\d+) milliseconds with 0 bytes received", "\n".join(lines))
    assert ended and 1000 <= int(ended[1]), lines
    assert len(server.requests) == 2


def test_zero_timeout_fails_at_once(serve):
    server = serve(lambda req: text_reply(ROBOTS))
    code, out, err = run_korvex(["audit", server.origin(), "--timeout", "0"])
    assert code == 2 and err.decode().startswith(f"korvex: could not reach {server.origin()}/robots.txt: ")
    assert server.requests == []


def test_huge_timeout_is_clamped_not_wrapped(serve):
    server = serve(lambda req: text_reply(ROBOTS))
    code, report, err = audit_json(server.origin(), "--timeout", "18446744073709551615")
    assert code == 0 and report["raw"] == ROBOTS, err


def test_closed_port_reports_the_first_address():
    origin = f"http://127.0.0.1:{closed_port()}"
    code, out, err = run_korvex(["audit", origin])
    lines = err.decode().splitlines()
    assert code == 2 and out == b""
    assert len(lines) == 1 and lines[0].startswith(f"korvex: could not reach {origin}/robots.txt: "), lines
    assert "www." not in lines[0]


def test_www_retry_when_the_site_cannot_be_reached(serve):
    server = serve(lambda req: text_reply(ROBOTS))
    # Nothing listens on 127.0.0.2; its "www." name leads to the server.
    code, report, err = audit_json(f"http://127.0.0.2:{server.port}")
    assert code == 0, err
    assert report["source"]["robotsUrl"] == f"http://www.127.0.0.2:{server.port}/robots.txt"
    assert report["raw"] == ROBOTS
    assert [r.header("Host") for r in server.requests] == [f"www.127.0.0.2:{server.port}"]


@pytest.mark.parametrize("answer", [Close(), Reply(200, "OK", [("Content-Length", "100")], b"short", False)])
def test_no_retry_once_the_origin_holds_www(serve, answer):
    server = serve(lambda req: answer)
    code, out, err = run_korvex(["audit", f"http://www.localhost:{server.port}"])
    assert code == 2
    assert len(server.requests) == 1


def test_no_retry_after_an_http_answer(serve):
    server = serve(lambda req: Reply(503, "Service Unavailable", [], b""))
    code, report, err = audit_json(server.origin())
    assert code == 0 and report["source"]["httpStatus"] == 503
    assert len(server.requests) == 1


def test_body_read_failure_is_the_description_alone(serve):
    # The header promises more than the server sends before closing.
    server = serve(lambda req: Reply(200, "OK", [("Content-Length", "100")], b"short", False))
    code, out, err = run_korvex(["audit", server.origin()])
    line = err.decode()
    assert code == 2 and line.startswith("korvex: ") and "could not reach" not in line
    # Tried again with "www.", and the first failure is the one reported.
    assert len(server.requests) == 2


def test_failure_on_a_redirect_target_names_that_target(serve):
    dead = f"http://127.0.0.1:{closed_port()}/moved.txt"
    server = serve(lambda req: redirect(301, dead))
    code, out, err = run_korvex(["audit", server.origin()])
    assert code == 2 and err.decode().startswith(f"korvex: could not reach {dead}: ")


def test_request_carries_exactly_our_two_fields(serve):
    server = serve(lambda req: text_reply(ROBOTS))
    code, report, err = audit_json(server.origin())
    assert code == 0, err
    [req] = server.requests
    assert (req.method, req.target, req.version) == ("GET", "/robots.txt", "HTTP/1.1")
    assert [k for k, _ in req.headers] == ["Host", "User-Agent", "Accept"]
    assert req.header("Accept") == "text/plain,*/*;q=0.8"
    assert req.header("User-Agent").startswith("Mozilla/5.0")


def test_user_agent_from_the_configuration(serve, tmp_path):
    config = tmp_path / "ua.toml"
    config.write_text('[crawlers]\nbrowser_ua = "Checker/9 (+https://example.org)"\n')
    server = serve(lambda req: text_reply(ROBOTS))
    code, report, err = audit_json(server.origin(), "--config", str(config))
    assert code == 0, err
    assert server.requests[0].header("User-Agent") == "Checker/9 (+https://example.org)"


def test_a_user_agent_with_a_line_break_is_never_sent(serve, tmp_path):
    config = tmp_path / "ua.toml"
    config.write_text('[crawlers]\nbrowser_ua = "Checker/9\\r\\nX-Injected: 1"\n')
    server = serve(lambda req: text_reply(ROBOTS))
    code, out, err = run_korvex(["audit", server.origin(), "--config", str(config)])
    assert code == 2 and err.decode().startswith(f"korvex: could not reach {server.origin()}/robots.txt: ")
    assert server.requests == []


def test_https_verified_against_the_trusted_test_ca(serve, test_ca):
    server = serve(lambda req: text_reply(ROBOTS), tls=test_ca())
    for host in ("127.0.0.1", "localhost"):
        code, report, err = audit_json(server.origin(host))
        assert code == 0, err
        assert report["source"]["robotsUrl"] == f"https://{host}:{server.port}/robots.txt"
        assert report["raw"] == ROBOTS
    # Offered HTTP/2 first, the server was still asked for HTTP/1.1.
    assert {r.alpn for r in server.requests} == {"http/1.1"}
    assert {r.version for r in server.requests} == {"HTTP/1.1"}


def test_https_with_an_untrusted_certificate_fails(serve, test_ca):
    server = serve(lambda req: text_reply(ROBOTS), tls=test_ca(trusted=False))
    code, out, err = run_korvex(["audit", server.origin()])
    assert code == 2 and err.decode().startswith(f"korvex: could not reach {server.origin()}/robots.txt: ")
    assert server.requests == []


def test_bare_domain_target_is_fetched_over_https(serve, test_ca, tmp_path):
    server = serve(lambda req: text_reply(ROBOTS), tls=test_ca())
    # No file of that name in the working folder: "https://" is put before it.
    code, report, err = audit_json(f"127.0.0.1:{server.port}", cwd=tmp_path)
    assert code == 0, err
    assert report["source"]["robotsUrl"] == f"https://127.0.0.1:{server.port}/robots.txt"


# A header line that continues no field, right after the status line: the
# second answer of a redirect once killed the process.
FOLDED = Reply(200, "OK", [("\tX-Folded", "a"), ("Content-Type", "text/plain")], ROBOTS.encode())


def folded_after_redirect(req):
    return redirect(301, "/r1") if req.target == "/robots.txt" else FOLDED


def test_folded_header_after_a_redirect_is_a_failure_not_a_crash(serve):
    server = serve(folded_after_redirect)
    code, out, err = run_korvex(["audit", server.origin()])
    lines = err.decode().splitlines()
    assert code == 2 and out == b"", (code, err)
    assert lines == [f"korvex: could not reach {server.origin()}/r1: "
                     "the answer's header holds a folded line that continues no field"]
    assert [r.target for r in server.requests][:2] == ["/robots.txt", "/r1"]


def test_folded_header_after_a_redirect_under_run_cli(serve):
    server = serve(folded_after_redirect)
    script = "import sys, korvex; print(korvex.run_cli(['korvex', 'audit', sys.argv[1]]))"
    proc = subprocess.run([sys.executable, "-c", script, server.origin()], capture_output=True, timeout=PATIENCE,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == b"2"
    assert proc.stderr.decode().startswith(f"korvex: could not reach {server.origin()}/r1: ")



@pytest.mark.parametrize("name, start, second_line, blocked, mark, raw_start", [
    # A byte-order mark, whole or cut short, is dropped at the start.
    ("whole mark", b"\xef\xbb\xbf", b"", True, True, "User-Agent"),
    ("first two bytes of a mark", b"\xef\xbb", b"", True, True, "User-Agent"),
    ("first byte of a mark", b"\xef", b"", True, True, "User-Agent"),
    # Broken: the first line is junk, and no crawler reads it.
    ("broken mark", b"\xef\x11\xbf", b"", False, True, "\x11\ufffdUser-Agent"),
    # A mark anywhere else hides the name after it.
    ("mark before the second line", b"", b"\xef\xbb\xbf", False, False, "User-Agent"),
    # A character whose first byte is that of a mark is kept.
    ("full-width colon first", b"\xef\xbc\x9a", b"", False, False, "\uff1aUser-Agent"),
])
def test_a_byte_order_mark_at_the_start_of_the_body(serve, name, start, second_line, blocked, mark, raw_start):
    body = start + b"User-Agent: foo\n" + second_line + b"Disallow: /AnyValue\n"
    server = serve(lambda req: text_reply(body))
    code, report, err = audit_json(server.origin())
    assert code == 0, err
    assert report["raw"].removeprefix("\ufeff").startswith(raw_start), report["raw"][:20]
    foo_rules = [(rule["type"], rule["path"]) for group in report["groups"] if "foo" in group["tokens"]
                 for rule in group["rules"]]
    assert (("disallow", "/AnyValue") in foo_rules) == blocked, report["groups"]
    issues = report["issues"]
    assert any(i["id"] == "parser.bom" and i["line"] == 1 for i in issues) == mark, issues
    if not blocked:
        # The line crawlers skip says so.
        skipped = 1 if start else 2
        assert any(i["line"] == skipped and i["level"] in ("warning", "error") for i in issues), issues
