#!/usr/bin/env bash
# Installs everything korvex needs on a fresh Debian machine (system libraries
# and build tools), then builds the Python package and installs it, with its
# test tools, into the virtual environment .venv of this checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Installs the Debian packages named that are not installed yet.
apt_install() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

apt_install \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libpcre2-dev libicu-dev libcurl4-openssl-dev libidn2-dev zlib1g-dev \
  rapidjson-dev libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev \
  chromium clang libclang-rt-14-dev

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
# package and its test tools go into a virtual environment. One left without
# pip (made before python3-venv was there) is made anew.
if ! .venv/bin/python -m pip --version >/dev/null 2>&1; then
  "$PYTHON" -m venv --clear .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ".[test]"
