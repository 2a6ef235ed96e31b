#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), the Python tests, and a
# short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

JOBS="$(nproc)"

cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_PYTHON=OFF -DKORVEX_BUILD_BENCH=ON -DKORVEX_WERROR=ON
cmake --build build-tests -j "$JOBS"
ctest --test-dir build-tests --output-on-failure -j "$JOBS"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DKORVEX_BUILD_PYTHON=OFF -DKORVEX_SANITIZE=ON -DKORVEX_WERROR=ON
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

# The Python tests run against the package setup.sh installed into .venv.
py_tests=()
for d in tests/python tests/cli; do
  if compgen -G "$d/test_*.py" >/dev/null; then py_tests+=("$d"); fi
done
.venv/bin/python -m pytest -q -p no:cacheprovider "${py_tests[@]}"

# Every landing is fuzzed a little: each target for FUZZ_SECONDS (45 s).
bash scripts/fuzz.sh
