#!/usr/bin/env bash
# Installs everything korvex needs on a fresh Debian machine (system libraries
# and build tools), then builds and installs the Python package.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libpcre2-dev libicu-dev libcurl4-openssl-dev libidn2-dev zlib1g-dev
  rapidjson-dev libtomlplusplus-dev libgtest-dev libgmock-dev libbenchmark-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PYTHON="${PYTHON:-python3}"
"$PYTHON" -m pip install -q --upgrade pip
"$PYTHON" -m pip install -q pytest
"$PYTHON" -m pip install -q .
