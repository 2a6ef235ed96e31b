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

def diff_json(old: Analysis, new: Analysis) -> str:
    """Semantic diff of two analyses as JSON."""

def diff_markdown(old: Analysis, new: Analysis, domain: str) -> str:
    """The semantic diff rendered as Markdown for `domain`."""

def default_config() -> str:
    """The embedded default configuration, TOML text."""

def validate_config(user_toml: str) -> None:
    """Raises ValueError when the user TOML does not merge and compile."""

def run_cli(argv: Sequence[str]) -> int: ...
