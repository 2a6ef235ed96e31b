"""The type stubs as a type checker reads them: the package's exports are
known, their signatures hold, and the README's example checks clean."""

import ast
import re
import subprocess
import sys
from pathlib import Path

from korvex import _korvex

from cli_support import PATIENCE

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "korvex" / "_korvex.pyi"


def readme_python_example():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## Python API", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


# Each snippet with the lines mypy must flag (1-based), none for a clean one.
SNIPPETS = {
    "readme": (
        'robots_txt_text = "User-agent: *\\nDisallow: /private\\n"\n' + readme_python_example(),
        set(),
    ),
    "exports": (
        "import korvex\n"
        "from korvex import Analysis, diff_json, diff_markdown, run_cli\n"
        "a: Analysis = korvex.Analysis('', '')\n"
        "d: str = diff_json(a, a) + diff_markdown(a, a, 'example.test')\n"
        "code: int = run_cli(['korvex', '--version'])\n"
        "toml: str = korvex.default_config()\n"
        "korvex.validate_config(toml)\n"
        "tsv: str | None = a.tsv('rules')\n"
        "version: str = korvex.__version__\n",
        set(),
    ),
    "wrong": (
        "import korvex\n"
        "korvex.Analysis(b'x', 3)\n"
        "korvex.Analysis('', '').report_json()\n"
        "n: int = korvex.diff_json(korvex.Analysis('', ''), korvex.Analysis('', ''))\n",
        {2, 3, 4},
    ),
}


def test_mypy_reads_the_stubs(tmp_path):
    files = []
    for name, (source, _) in SNIPPETS.items():
        path = tmp_path / f"{name}.py"
        path.write_text(source, encoding="utf-8")
        files.append(str(path))
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--cache-dir", str(tmp_path / "cache"),
         *files],
        capture_output=True, text=True, cwd=tmp_path, timeout=PATIENCE,
    )
    flagged = {name: set() for name in SNIPPETS}
    for line in run.stdout.splitlines():
        m = re.match(r"(\w+)\.py:(\d+): error:", line)
        if m:
            flagged[m.group(1)].add(int(m.group(2)))
    assert "error: Module" not in run.stdout, run.stdout
    assert flagged == {name: lines for name, (_, lines) in SNIPPETS.items()}, run.stdout + run.stderr


def test_stub_exports_match_the_module():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    exported = next(
        node.value for node in tree.body
        if isinstance(node, ast.Assign) and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["__all__"]
    )
    assert ast.literal_eval(exported) == _korvex.__all__
    defined = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert defined | {"__version__"} == set(_korvex.__all__)
