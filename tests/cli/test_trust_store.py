"""The throw-away authority the HTTPS tests trust leaves nothing behind in the
system store: neither its link nor its hash link in /etc/ssl/certs."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
CERTS = Path("/etc/ssl/certs")

ENTER_AND_LEAVE = """
import os, crawl_servers
with crawl_servers.trusted_authority():
    print(os.getpid(), flush=True)
"""


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("update-ca-certificates") is None,
                    reason="trusting a test CA needs root and update-ca-certificates")
def test_authority_leaves_no_links():
    # A process of its own: the name of the authority is made from its pid,
    # so the session's own authority is not the one taken out.
    run = subprocess.run([sys.executable, "-c", ENTER_AND_LEAVE], cwd=HERE, check=True,
                         capture_output=True, text=True)
    name = f"korvex-crawl-tests-{run.stdout.strip()}"
    left = [entry.name for entry in CERTS.iterdir()
            if name in entry.name or (entry.is_symlink() and name in os.readlink(entry))]
    assert left == []
