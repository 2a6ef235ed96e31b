"""The korvex command line: the `korvex` console script and `python -m korvex`."""

import os
import sys

from korvex._korvex import _as_command_line, run_cli


def _run(argv) -> int:
    """Runs the tool with `argv` as the system gave it and returns its exit
    code.

    The arguments go as the file-system encoding's bytes, the bytes the
    system gave the process: a file name that is not valid in that encoding
    (a Latin-1 name on a UTF-8 system) is named exactly. Running out of
    memory, while the arguments are taken or in the run, is reported by
    `run_cli` itself: one line and exit code 2.
    """
    # This process is the tool: a second Ctrl-C ends it at once.
    _as_command_line()
    try:
        try:
            args = [os.fsencode(arg) for arg in argv]
        except MemoryError:
            # Handed over as they are: run_cli reports the shortage itself,
            # as for any while it takes its arguments.
            args = argv
        return run_cli(args)
    except KeyboardInterrupt:
        # Ctrl-C before the command took over its signals: stopped as it
        # would have been a moment later.
        try:
            os.write(2, b"korvex: stopped by SIGINT\n")
        except OSError:
            pass
        return 130


def main() -> int:
    """The console script's entry."""
    return _run(sys.argv)


if __name__ == "__main__":
    # Under `python -m` the first argument is the path of this file; the
    # tool names itself as the console script does.
    sys.exit(_run(["korvex", *sys.argv[1:]]))
