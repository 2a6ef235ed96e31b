"""The constructor lets other Python threads run while the engine works."""

import sys
import threading
import time

from korvex import Analysis


def big_robots():
    lines = ["User-agent: *"]
    for i in range(1500):
        lines.append(f"Disallow: /section-{i}/*/page-{i}.php$")
        lines.append(f"Allow: /section-{i}/public/")
    return "\n".join(lines) + "\n"


def test_other_thread_runs_during_construction():
    text = big_robots()
    counter = [0]
    stop = threading.Event()

    def worker():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.0005)  # gives the interpreter lock back every turn

    # With a very long switch interval the worker only gets the lock when the
    # main thread gives it up on its own, so any progress made between the two
    # readings below happened while the constructor had released it.
    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    t = threading.Thread(target=worker)
    t.start()
    try:
        progressed = False
        for _ in range(5):
            before = counter[0]
            Analysis(text, "")
            after = counter[0]
            if after > before:
                progressed = True
                break
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)
    assert progressed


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
