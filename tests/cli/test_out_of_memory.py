"""Running out of memory on the command line is a failure of the tool: one
line on standard error and exit code 2, never a traceback and exit code 1 (the
code that says a fail condition was met)."""

import subprocess
import sys
import textwrap

import pytest

# The child caps its address space a little above what it uses once korvex
# is loaded, runs an audit of a file far too large for that (or with an
# argument too large to hand to the tool), lifts the cap and runs the tool
# once more, so the interpreter is shown to go on.
SCRIPT = textwrap.dedent(
    """
    import resource, runpy, sys
    import korvex

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    entry, path, huge_argument = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
    argv = ["korvex", "audit", path]
    if huge_argument:
        argv += ["--site-url", "https://example.com/" + "a" * (64 << 20)]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (32 << 20), hard))
    try:
        if entry == "console":
            from korvex.__main__ import main

            sys.argv = argv
            code = main()
        elif entry == "module":
            sys.argv = ["-m", *argv[1:]]
            try:
                runpy.run_module("korvex", run_name="__main__", alter_sys=True)
                code = None
            except SystemExit as done:
                code = done.code
        else:
            code = korvex.run_cli(argv)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    sys.stdout.flush()
    again = korvex.run_cli(["korvex", "--version"])
    print("codes", code, again)
    """
)


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    """About 5 MB of distinct rules."""
    path = tmp_path_factory.mktemp("oom") / "robots.txt"
    rules = "".join(f"Disallow: /section-{i}/page-*.html$\n" for i in range(160_000))
    path.write_text("User-agent: *\n" + rules)
    return path


@pytest.mark.parametrize(
    "entry, huge_argument",
    [("console", False), ("module", False), ("run_cli", False), ("console", True), ("module", True)],
    ids=["console", "module", "run_cli", "console-arg", "module-arg"],
)
def test_out_of_memory_fails_the_command(entry, huge_argument, large_file):
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT, entry, str(large_file), "1" if huge_argument else "0"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == "korvex: out of memory\n"
    assert run.stdout.splitlines()[-1] == "codes 2 0"
