"""The korvex command line: the `korvex` console script and `python -m korvex`."""

import os
import sys

from korvex._korvex import run_cli


def _run(argv) -> int:
    try:
        return run_cli(argv)
    except MemoryError:
        # Out of memory before or after the tool ran (reading the arguments,
        # returning the code) fails the command as the tool itself does:
        # one line and exit code 2, never a traceback and exit code 1.
        os.write(2, b"korvex: out of memory\n")
        return 2


def main() -> int:
    """Runs the tool with this process's arguments and returns its exit code."""
    return _run(sys.argv)


if __name__ == "__main__":
    # Under `python -m` the first argument is the path of this file; the
    # tool names itself as the console script does.
    sys.exit(_run(["korvex", *sys.argv[1:]]))
