"""The korvex command line: the `korvex` console script and `python -m korvex`."""

import sys

from korvex._korvex import _as_command_line, run_cli


def main() -> int:
    """Runs the tool with this process's arguments and returns its exit code.

    Running out of memory, while the arguments are taken or in the run, is
    reported by `run_cli` itself: one line and exit code 2.
    """
    # This process is the tool: a second Ctrl-C ends it at once.
    _as_command_line()
    return run_cli(sys.argv)


if __name__ == "__main__":
    _as_command_line()
    # Under `python -m` the first argument is the path of this file; the
    # tool names itself as the console script does.
    sys.exit(run_cli(["korvex", *sys.argv[1:]]))
