#!/usr/bin/env bash
# Installs what building and running korvex need on a fresh Debian machine
# (system libraries and build tools) and the source of c-ares 1.34 when the
# system's is older, then builds the Python package and
# installs it into the virtual environment .venv of this checkout. The tools
# only the tests need come with scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

apt_install \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libpcre2-dev libicu-dev libcurl4-openssl-dev libssl-dev libidn2-dev zlib1g-dev \
  rapidjson-dev libtomlplusplus-dev

PYTHON="${PYTHON:-python3}"
if ! command -v "$PYTHON" >/dev/null; then apt_install python3; fi
# Debian ships the venv module and the C headers of its python3 as packages
# of their own; another python3 brings both.
if ! "$PYTHON" -c 'import ensurepip, venv' 2>/dev/null; then apt_install python3-venv; fi
if ! "$PYTHON" -c 'import os, sysconfig
raise SystemExit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  apt_install python3-dev
fi

# Debian's python3 refuses packages installed into it (PEP 668), so the
# package goes into a virtual environment. One left without pip (made before
# python3-venv was there) is made anew.
if ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  "$PYTHON" -m venv --clear .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
# c-ares 1.34's source, where the system's c-ares is older (scripts/lib.sh).
fetch_cares_source .venv/bin/python
# test.sh installs the package its own way (with its test tools, from its
# test build); the rest is the same.
if [ "${KORVEX_SETUP_NO_PACKAGE:-}" != 1 ]; then
  .venv/bin/python -m pip install -q .
fi
