"""Type stubs for the native module korvex._korvex."""

from collections.abc import Sequence
from typing import final

__version__: str
__all__: list[str]

@final
class Analysis:
    """One analysed robots.txt file."""

    def __new__(cls, text: str, options_json: str) -> Analysis: ...
    def report_json(self, pretty: bool) -> str: ...
    def check_access(self, tokens: Sequence[str], path: str) -> str: ...
    def clean_params(self, path: str) -> str: ...
    def text(self) -> str: ...
