"""What the Python and the command-line tests share."""

import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "cli"))
import machine  # noqa: E402


def pytest_configure(config):
    """The run's /etc/hosts and trust store are copies of its own, in a mount
    namespace of its own, before any test or thread: a test changes them
    freely and no other run on the machine sees it (tests/cli/machine.py).
    Where that cannot be made, the reason is kept, and the tests that need
    the copies say it."""
    machine.try_to_enter_private_machine()


# pytest exports the running test's id in PYTEST_CURRENT_TEST, and Linux caps
# one environment string at 128 KiB: a test whose id holds a large parameter
# cannot start a process. A parameter that is not a short plain word is named
# by its argument name instead (pytest numbers the repeats), whatever table
# forgets ids=.
_PLAIN = re.compile(r"[A-Za-z0-9_.:/+-]{1,24}")


def pytest_make_parametrize_id(config, val, argname):
    if isinstance(val, bytes):
        try:
            val = val.decode("ascii")
        except UnicodeDecodeError:
            return argname
    if isinstance(val, str) and not _PLAIN.fullmatch(val):
        return argname
    return None
