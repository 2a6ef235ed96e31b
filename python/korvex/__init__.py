"""korvex: a robots.txt audit engine."""

from korvex import _korvex
from korvex._korvex import *  # noqa: F401,F403

__version__ = _korvex.__version__
__all__ = list(_korvex.__all__)
