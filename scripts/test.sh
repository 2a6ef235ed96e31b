#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), the Python tests, and a
# short run of every fuzz target. Every build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building and running need, as the first command installs it; the
# package itself comes from the test build below.
KORVEX_SETUP_NO_PACKAGE=1 bash scripts/setup.sh
. scripts/lib.sh
# What only the tests need: GoogleTest, Google Benchmark (the benchmarks are
# built so that they keep compiling), Chromium (the HTML report is loaded in a
# real browser), clang with its sanitizer and libFuzzer runtimes (the fuzz
# targets).
apt_install libgtest-dev libgmock-dev libbenchmark-dev chromium clang libclang-rt-14-dev

JOBS="$(nproc)"

# The plain build is the package's build too: pip builds the engine, the
# module, the C++ tests and the benchmarks in build-tests and installs the
# package from it, with its test tools, into .venv. The engine is compiled
# once for both.
.venv/bin/python -m pip install -q ".[test]" -C build-dir=build-tests -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.KORVEX_BUILD_TESTS=ON -C cmake.define.KORVEX_BUILD_BENCH=ON -C cmake.define.KORVEX_WERROR=ON

# The sanitizer build compiles while the plain C++ tests and the Python tests
# run, at a lower priority so that the tests' servers and clients, which have
# time limits, are not starved by it; its output is shown once it is done.
mkdir -p build-asan
setsid -w nice -n 10 bash -c 'cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DKORVEX_BUILD_PYTHON=OFF -DKORVEX_SANITIZE=ON -DKORVEX_WERROR=ON && cmake --build build-asan -j "$1"' \
  _ "$JOBS" >build-asan/build.log 2>&1 &
asan_build=$!
# Should a step below fail, the build stops with the script (the second kill
# is for a build that has not made its own process group yet).
trap 'kill -- -"$asan_build" 2>/dev/null || kill "$asan_build" 2>/dev/null || true' EXIT

ctest --test-dir build-tests --output-on-failure -j "$JOBS"

# The Python tests run against the package installed into .venv above.
py_tests=()
for d in tests/python tests/cli; do
  if compgen -G "$d/test_*.py" >/dev/null; then py_tests+=("$d"); fi
done
.venv/bin/python -m pytest -q -p no:cacheprovider "${py_tests[@]}"

if ! wait "$asan_build"; then
  tail -n 100 build-asan/build.log
  echo "the sanitizer build failed; its output is in build-asan/build.log"
  exit 1
fi
trap - EXIT
tail -n 3 build-asan/build.log
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

# Every landing is fuzzed a little: each target for FUZZ_SECONDS (45 s).
bash scripts/fuzz.sh
