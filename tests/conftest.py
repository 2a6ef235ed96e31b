"""What the Python and the command-line tests share."""

import re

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
