#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests (plain, then under
# AddressSanitizer and UndefinedBehaviorSanitizer), the Python tests, and a
# short run of every fuzz target. Every build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building and running need, as the first command installs it; the
# package itself comes from the test build below. The package manager runs in
# the foreground: stopped half-way, it would leave the system's packages
# half-installed.
KORVEX_SETUP_NO_PACKAGE=1 bash scripts/setup.sh
. scripts/lib.sh
# Every step below runs as a job of its own (scripts/lib.sh), so that the
# script's end, whatever it is, ends everything it started.
jobs_trap
# What only the tests need: GoogleTest, Google Benchmark (the benchmarks are
# built so that they keep compiling), Chromium (the HTML report is loaded in a
# real browser), clang with its sanitizer and libFuzzer runtimes (the fuzz
# targets), all of one version, and that version's symbolizer for their
# reports.
apt_install libgtest-dev libgmock-dev libbenchmark-dev chromium clang-14 libclang-rt-14-dev llvm-14

JOBS="$(nproc)"
# The longest a single C++ test may take before it fails with its name (the
# Python tests' limit, the same, is in pyproject.toml); generous, as a
# machine with two cores runs the slowest ones, under the sanitizers, at a
# fraction of their usual speed.
TEST_TIMEOUT=600

# The plain build is the package's build too: pip builds the engine, the
# module, the C++ tests and the benchmarks in build-tests and installs the
# package from it, with its test tools, into .venv. The engine is compiled
# once for both, at the optimisation a user's pip install compiles it with
# (Release), with debug information for the tests' reports.
job_run .venv/bin/python -m pip install -q ".[test]" -C build-dir=build-tests -C cmake.build-type=Release \
  -C cmake.define.CMAKE_CXX_FLAGS=-g \
  -C cmake.define.KORVEX_BUILD_TESTS=ON -C cmake.define.KORVEX_BUILD_BENCH=ON -C cmake.define.KORVEX_WERROR=ON

# The sanitizer build compiles while the plain C++ tests and the Python tests
# run, at a lower priority so that the tests' servers and clients, which have
# time limits, are not starved by it; its output is shown once it is done.
mkdir -p build-asan
job_start nice -n 10 bash -c 'cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
  -DKORVEX_BUILD_PYTHON=OFF -DKORVEX_SANITIZE=ON -DKORVEX_WERROR=ON && cmake --build build-asan -j "$1"' \
  _ "$JOBS" >build-asan/build.log 2>&1
asan_build=$JOB

job_run ctest --test-dir build-tests --output-on-failure -j "$JOBS" --timeout "$TEST_TIMEOUT"

# The Python tests run against the package installed into .venv above. Their
# own settings (pyproject.toml) give each test the same time limit and have a
# test that skips say why; under CI, a test that cannot run fails instead.
py_tests=()
for d in tests/python tests/cli; do
  if compgen -G "$d/test_*.py" >/dev/null; then py_tests+=("$d"); fi
done
job_run .venv/bin/python -m pytest -q -p no:cacheprovider "${py_tests[@]}"

if ! job_wait "$asan_build"; then
  tail -n 100 build-asan/build.log
  echo "the sanitizer build failed; its output is in build-asan/build.log"
  exit 1
fi
tail -n 3 build-asan/build.log
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  job_run ctest --test-dir build-asan --output-on-failure -j "$JOBS" --timeout "$TEST_TIMEOUT"

# Every landing is fuzzed a little: each target for FUZZ_SECONDS (45 s).
job_run bash scripts/fuzz.sh
