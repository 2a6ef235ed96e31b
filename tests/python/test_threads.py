"""The constructor lets other Python threads run while the engine works."""

import subprocess
import sys
import threading
import time

import pytest

from korvex import Analysis

from cli_support import PATIENCE


def big_robots():
    lines = ["User-agent: *"]
    for i in range(1500):
        lines.append(f"Disallow: /section-{i}/*/page-{i}.php$")
        lines.append(f"Allow: /section-{i}/public/")
    return "\n".join(lines) + "\n"


def _other_thread_progresses(step, pause, seconds=PATIENCE):
    """Whether a worker thread makes progress while `step` runs, in calls
    repeated for up to `seconds`: how many it takes for the worker to be
    woken and run at the right moment is the machine's load, not the
    product's. With a very long switch interval the worker only gets the
    interpreter lock when the main thread gives it up on its own, so any
    progress made between two readings happened while `step` had released it.
    The worker sleeps `pause` seconds a turn, which hands the lock back."""
    counter = [0]
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(pause)

    old = sys.getswitchinterval()
    # Longer than all the readings together: the lock is never taken from
    # the main thread meanwhile.
    sys.setswitchinterval(2.0 * seconds)
    t = threading.Thread(target=worker)
    t.start()
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            before = counter[0]
            step()
            if counter[0] > before:
                return True
        return False
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)


def test_other_thread_runs_during_construction():
    text = big_robots()
    assert _other_thread_progresses(lambda: Analysis(text, ""), pause=0.0005)


def test_concurrent_constructions_agree():
    text = "User-agent: *\nDisallow: /admin\nSitemap: https://a.test/s.xml\n"
    expected = Analysis(text, "").report_json(False)
    results = []

    def build():
        results.append(Analysis(text, "").report_json(False))

    threads = [threading.Thread(target=build) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 8


def _renderings(a):
    """Every rendering and query of one Analysis, as plain values."""
    return (
        a.report_json(False),
        a.report_json(True),
        a.markdown(),
        a.html(),
        a.recommended_actions(),
        a.csv_tabs(),
        a.tab_labels(),
        a.tagged_csv(),
        a.tsv("rules"),
        a.tsv("no-such-tab"),
        a.filename(),
        a.text(),
        a.crawlers_json(),
        a.check_access(["Googlebot", "*"], "/section-7/x/page-7.php"),
        a.clean_params("/section-3/public/?utm_source=x"),
    )


def _renderings_at_once(analysis, threads=12, rounds=1):
    """Every rendering of one analysis from many threads let go at the same
    moment, `rounds` times each; what each call got, and what any raised."""
    barrier = threading.Barrier(threads)
    results = []
    errors = []

    def work():
        try:
            barrier.wait()
            for _ in range(rounds):
                results.append(_renderings(analysis))
        except BaseException as e:  # noqa: BLE001 - reported by the caller
            errors.append(e)

    started = [threading.Thread(target=work) for _ in range(threads)]
    for t in started:
        t.start()
    for t in started:
        t.join()
    return results, errors


def test_many_threads_share_one_analysis():
    shared = Analysis(big_robots() + "Sitemap: https://a.test/s.xml\nUser-agent: GPTBot\nDisallow: /\n", "")
    expected = _renderings(shared)
    results, errors = _renderings_at_once(shared, rounds=3)
    assert errors == []
    assert len(results) == 36
    for got in results:
        assert got == expected


@pytest.mark.parametrize("render", [
    lambda a: a.report_json(False),
    lambda a: a.report_json(True),
    lambda a: a.markdown(),
    lambda a: a.html(),
    lambda a: a.tagged_csv(),
    lambda a: a.csv_tabs(),
], ids=["json", "pretty", "markdown", "html", "tagged", "tabs"])
def test_other_thread_runs_during_rendering(render):
    # As for the constructor; the worker sleeps no time at all, so it gives
    # the lock back and at once waits for it again, ready whenever the
    # rendering lets it go, however short.
    a = Analysis(big_robots(), "")

    def step():
        # A short rendering may end before the worker wakes up and takes the
        # lock it was handed, so each reading spans several.
        for _ in range(20):
            render(a)

    assert _other_thread_progresses(step, pause=0)


def test_first_use_from_many_threads_at_once():
    # The report is made when first needed; threads that all need it at the
    # same moment on a fresh instance must each see the one whole report.
    text = big_robots() + "Sitemap: https://a.test/s.xml\n"
    expected = _renderings(Analysis(text, '{"siteUrl": "https://a.test/"}'))
    for _ in range(3):
        fresh = Analysis(text, '{"siteUrl": "https://a.test/"}')
        results, errors = _renderings_at_once(fresh)
        assert errors == []
        assert results == [expected] * 12


def test_queries_need_no_report_and_report_is_unchanged_after():
    text = big_robots()
    a = Analysis(text, "")
    access = a.check_access(["Googlebot"], "/section-3/public/x")
    params = a.clean_params("/section-3/public/?utm_source=x")
    assert _renderings(a) == _renderings(Analysis(text, ""))
    assert a.check_access(["Googlebot"], "/section-3/public/x") == access
    assert a.clean_params("/section-3/public/?utm_source=x") == params


# A script that ends while daemon threads are inside the module. While the
# interpreter finalises, a daemon thread that takes the interpreter lock back
# is ended on the spot; the module must let that happen quietly, whichever of
# its entry points the thread was in when it gave the lock up.
EXIT_SCRIPT = r"""
import sys, threading, korvex
lines = ["User-agent: *"]
for i in range(1500):
    lines.append(f"Disallow: /section-{i}/*/page-{i}.php$")
    lines.append(f"Allow: /section-{i}/public/")
text = "\n".join(lines) + "\n"
a = korvex.Analysis(text, "")
b = korvex.Analysis(text + "Disallow: /more\n", "")

def renderings():
    while True:
        a.markdown()
        a.report_json(False)

def constructor():
    while True:
        korvex.Analysis(text, "")

def diffs():
    while True:
        korvex.diff_json(a, b)
        korvex.diff_markdown(a, b, "example.test")

def run_cli():
    while True:
        korvex.run_cli(["korvex", "audit", sys.argv[2], "--format", "json"])

for _ in range(4):
    threading.Thread(target=globals()[sys.argv[1]], daemon=True).start()
"""


@pytest.mark.parametrize("body", ["renderings", "constructor", "diffs", "run_cli"])
def test_script_ends_cleanly_while_threads_are_in_the_module(tmp_path, body):
    # The moment of the end falls differently on each run, so one run proves
    # little: each script runs fifty times, and every run must exit 0.
    script = tmp_path / "exit.py"
    script.write_text(EXIT_SCRIPT, encoding="utf-8")
    robots = tmp_path / "robots.txt"
    robots.write_text(big_robots(), encoding="utf-8")
    failures = []
    for _ in range(50):
        run = subprocess.run([sys.executable, str(script), body, str(robots)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=PATIENCE)
        if run.returncode != 0:
            failures.append((run.returncode, run.stderr.decode(errors="replace")[-300:]))
    assert failures == []
