import korvex
from korvex import _korvex


def test_version_and_exports():
    assert korvex.__version__ == "2.2.0"
    assert _korvex.__version__ == "2.2.0"
    assert _korvex.__all__[0] == "__version__"
    assert _korvex.__doc__ == ""
