"""The HTML page of hostile robots.txt files: every tag and attribute in it is
one the renderer writes, and a real browser runs no script from the file."""

import os
import shutil
import subprocess
from html.parser import HTMLParser

import pytest

from korvex import Analysis

from cli_support import PATIENCE

PAYLOAD = "https://x/autofocus/onfocus=document.title='PWNED'//"

# Text that reaches the page from the audited file: rule paths (security
# table, actions), Sitemap lines (sitemap list, issue table) and hosts.
HOSTILE = [
    "Disallow: /admin/[t](https://a<" + PAYLOAD + ">)",
    "Disallow: /backup/\"><script>document.title='PWNED'</script>",
    "Disallow: /admin/\" onmouseover=\"document.title='PWNED'",
    "Disallow: /admin/[x](javascript:document.title='PWNED')",
    "Disallow: /admin/[x](data:text/html,<script>document.title='PWNED'</script>)",
    "Disallow: /admin/[[t](https://a)](https://b<https://c\"onclick=x>)",
    "Disallow: /admin/`[t](https://a<" + PAYLOAD + ">)`",
    "Disallow: /admin/**[t](https://a<" + PAYLOAD + ">)**",
    "Disallow: /admin/ _[t](https://a<" + PAYLOAD + ">)_ ",
    "Sitemap: [t](https://a<" + PAYLOAD + ">)",
    "Sitemap: https://a.test/<" + PAYLOAD + ">",
    "Sitemap: <https://a.test/\"onfocus=\"x\"><img src=x onerror=alert(1)>",
    "# contact <img src=x onerror=document.title='PWNED'> evil@a.test [t](https://a<" + PAYLOAD + ">)",
    "Disallow: /admin/&lt;https://x&gt;&quot; onclick=&quot;y",
]

HEAD_TAGS = [("html", ["lang"]), ("head", []), ("meta", ["charset"]), ("meta", ["name", "content"]),
             ("title", []), ("style", []), ("body", [])]
BODY_TAGS = {"h1", "h2", "h3", "p", "ul", "ol", "li", "table", "thead", "tbody", "tr", "th", "td", "code",
             "strong", "em", "a"}


class Tags(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.title = ""
        self._in_title = False

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, attrs))
        self._in_title = tag == "title"

    def handle_endtag(self, tag):
        self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title += data


def foreign_markup(page):
    """What in the page is not the renderer's own markup; empty when nothing."""
    parser = Tags()
    parser.feed(page)
    parser.close()
    found = []
    head = [(tag, [name for name, _ in attrs]) for tag, attrs in parser.tags[:len(HEAD_TAGS)]]
    if head != HEAD_TAGS:
        found.append(("head", head))
    for tag, attrs in parser.tags[len(HEAD_TAGS):]:
        if tag not in BODY_TAGS:
            found.append((tag, attrs))
        elif tag == "a":
            if len(attrs) != 1 or attrs[0][0] != "href" or not attrs[0][1].startswith(("http://", "https://")):
                found.append((tag, attrs))
        elif attrs:
            found.append((tag, attrs))
    return found, parser.title


def hostile_page(line):
    text = "User-agent: *\n" + line + "\nDisallow: /staging/\n"
    return Analysis(text, '{"siteUrl": "https://a.test/"}').html()


@pytest.mark.parametrize("line", HOSTILE)
def test_no_tag_or_attribute_comes_from_the_file(line):
    page = hostile_page(line)
    found, title = foreign_markup(page)
    assert found == []
    assert title == "robots.txt audit: a.test"


def test_the_check_sees_injected_attributes():
    # What the page held before the rules were kept from cutting into tags.
    injected = ('<p><a href="https://a<a href="' + PAYLOAD + '">' + PAYLOAD + '</a>">t</a></p>')
    page = hostile_page("Disallow: /x").replace("</body>", injected + "\n</body>")
    found, _ = foreign_markup(page)
    assert any("autofocus" in str(attrs) for _, attrs in found)


def test_link_syntax_in_the_file_still_links():
    page = hostile_page("Sitemap: https://a.test/s.xml")
    assert '<li><a href="https://a.test/s.xml">https://a.test/s.xml</a></li>' in page
    page = hostile_page("Disallow: /admin/[docs](https://a.test/d)")
    assert '<code>Disallow: /admin/<a href="https://a.test/d">docs</a></code>' in page


def browser_dom(tmp_path, name, page):
    """The page's DOM after a headless Chromium has loaded it and run its scripts."""
    path = tmp_path / name
    path.write_text(page, encoding="utf-8")
    args = [shutil.which("chromium"), "--headless", "--disable-gpu", "--virtual-time-budget=3000",
            "--user-data-dir=" + str(tmp_path / "profile"), "--dump-dom", path.as_uri()]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")  # Chromium refuses to run as root inside its sandbox
    done = subprocess.run(args, capture_output=True, text=True, timeout=PATIENCE, check=True)
    return done.stdout


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_browser_runs_no_script_from_the_file(tmp_path):
    # The harness sees scripts run: a page's own script changes its title.
    control = hostile_page("Disallow: /x").replace("</body>", "<script>document.title='RAN'</script>\n</body>")
    assert "<title>RAN</title>" in browser_dom(tmp_path, "control.html", control)
    # And it sees attributes injected into the browser's DOM.
    injected = ('<p><a href="https://a<a href="' + PAYLOAD + '">t</a>">t</a></p>')
    control = hostile_page("Disallow: /x").replace("</body>", injected + "\n</body>")
    found, _ = foreign_markup(browser_dom(tmp_path, "injected.html", control))
    assert any("onfocus" in str(attrs) for _, attrs in found)

    page = Analysis("User-agent: *\n" + "\n".join(HOSTILE) + "\n", '{"siteUrl": "https://a.test/"}').html()
    found, title = foreign_markup(browser_dom(tmp_path, "hostile.html", page))
    assert found == []
    assert title == "robots.txt audit: a.test"
