"""Running out of memory inside an entry point raises MemoryError, an ordinary
exception, and leaves the interpreter usable."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

# The command-line tests' helpers, the child scripts' among them.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "cli"))
from cli_support import ADDRESS_SPACE, PATIENCE  # noqa: E402

# Each call runs in a child process whose address space is capped a little
# above what it already uses, with the large inputs made beforehand; the cap
# is lifted again before the next call.
SCRIPT = ADDRESS_SPACE + textwrap.dedent(
    """
    import json, resource
    from korvex import Analysis

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    big_text = "User-agent: *\\nDisallow: /private/x\\n" * 200_000
    big_path = "/p?" + "a=1&" * 5_000_000
    analysis = Analysis(big_text, "")
    calls = {
        "constructor": (lambda: Analysis(big_text, ""), 32),
        "report_json compact": (lambda: analysis.report_json(False), 2),
        "report_json pretty": (lambda: analysis.report_json(True), 2),
        "check_access": (lambda: analysis.check_access(["bot"], big_path), 2),
        "clean_params": (lambda: analysis.clean_params(big_path), 2),
    }
    outcome = {}
    for name, (call, margin_mib) in calls.items():
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + (margin_mib << 20), hard))
        try:
            call()
            raised = None
        except BaseException as error:
            raised = type(error).__name__
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        after = Analysis("User-agent: *\\nDisallow: /\\n", "").check_access(["bot"], "/x")
        outcome[name] = [raised, json.loads(after)["allowed"]]
    print(json.dumps(outcome))
    """
)


def test_allocation_failure_is_memory_error():
    run = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout)
    for name, (raised, allowed_after) in outcome.items():
        assert raised == "MemoryError", name
        assert allowed_after is False, name


# A thread new to the module makes its per-thread caches (and the C++
# runtime's thread-local block) on its first call. The thread here uses up
# the memory first, address space capped where it stands: the call raises
# MemoryError, where the C library would otherwise end the process for
# thread-local storage it cannot allocate; once the memory is back the
# same thread works.
FRESH_THREAD = ADDRESS_SPACE + textwrap.dedent(
    """
    import resource, threading
    from korvex import Analysis

    outcome = {}
    def fresh():
        hoard = []
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space(), hard))
        try:
            size = 1 << 20
            while size >= 64:
                try:
                    hoard.append(bytearray(size))
                except MemoryError:
                    size //= 2
            try:
                Analysis("User-agent: *\\nDisallow: /\\n", "")
                outcome["first"] = None
            except MemoryError:
                outcome["first"] = "MemoryError"
        finally:
            hoard.clear()
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        after = Analysis("User-agent: *\\nDisallow: /\\n", "").check_access(["bot"], "/x")
        outcome["allowed after"] = json.loads(after)["allowed"]
    import json
    thread = threading.Thread(target=fresh)
    thread.start()
    thread.join()
    print(json.dumps(outcome))
    """
)


def test_a_fresh_thread_out_of_memory_gets_memory_error():
    run = subprocess.run([sys.executable, "-c", FRESH_THREAD], capture_output=True, text=True, timeout=PATIENCE)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"first": "MemoryError", "allowed after": False}
