import importlib
import sys

import pytest

import korvex
from korvex import _korvex
from korvex import Analysis

from cli_support import PATIENCE


def test_version_and_exports():
    assert korvex.__version__ == "2.2.0"
    assert _korvex.__version__ == "2.2.0"
    assert _korvex.__all__[:2] == ["__version__", "Analysis"]
    assert _korvex.__doc__ == ""
    assert korvex.Analysis is Analysis


def test_type_shape():
    assert Analysis.__module__ == "korvex._korvex"
    assert Analysis.__name__ == Analysis.__qualname__ == "Analysis"
    assert Analysis.__text_signature__ == "(text, options_json)"
    assert Analysis.__doc__ == "One analysed robots.txt file."
    assert Analysis.__bases__ == (object,)
    assert Analysis.report_json.__doc__ is None
    assert Analysis.report_json.__text_signature__ == "($self, pretty)"
    assert Analysis.check_access.__text_signature__ == "($self, tokens, path)"
    assert Analysis.text.__text_signature__ == "($self)"


def test_instances_are_sealed_and_compare_by_identity():
    a = Analysis("", "")
    b = Analysis("", "")
    with pytest.raises(TypeError):
        type("Sub", (Analysis,), {})
    with pytest.raises(AttributeError):
        a.extra = 1
    assert a == a and a != b
    assert hash(a) == hash(a)
    assert len({a, b}) == 2
    assert repr(a).startswith("<korvex._korvex.Analysis object at ")


def test_reimport_reuses_the_type_object():
    before = _korvex.Analysis
    del sys.modules["korvex._korvex"]
    try:
        again = importlib.import_module("korvex._korvex")
        assert again is not _korvex
        assert again.Analysis is before
    finally:
        sys.modules["korvex._korvex"] = _korvex



SUBINTERPRETER_SCRIPT = r"""
import os
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
import korvex

read_end, write_end = os.pipe()
code = (
    "import os\n"
    "try:\n"
    "    import korvex._korvex\n"
    "    os.write(%d, b'imported')\n"
    "except ImportError as e:\n"
    "    os.write(%d, str(e).encode())\n"
) % (write_end, write_end)
sub = interpreters.create()
interpreters.run_string(sub, code)
interpreters.destroy(sub)
os.close(write_end)
print(os.read(read_end, 4096).decode())
# The main interpreter's module is untouched.
print(korvex.Analysis("User-agent: *\nDisallow: /a\n", "").check_access(["x"], "/a"))
"""


def test_other_interpreters_refuse_the_module():
    # The Analysis type is one per process, made for the main interpreter;
    # another interpreter must get an ImportError rather than that type.
    import subprocess

    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_xxsubinterpreters")
    out = subprocess.run([sys.executable, "-c", SUBINTERPRETER_SCRIPT], capture_output=True, text=True, timeout=PATIENCE)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()
    assert first == "module korvex._korvex does not support loading in subinterpreters"
    assert '"allowed":false' in second.replace(" ", "")
