#!/usr/bin/env bash
# Sets everything up, then runs every test: the C++ tests and the Python
# tests in the plain build and, beside them, the C++ tests under
# AddressSanitizer and UndefinedBehaviorSanitizer and a short run of every
# fuzz target, in the sanitizer build. Every build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh
# What building and running need, as the first command installs it; the
# package itself comes from the test build below. The package manager runs in
# the foreground: stopped half-way, it would leave the system's packages
# half-installed.
step "set-up"
KORVEX_SETUP_NO_PACKAGE=1 bash scripts/setup.sh
# Every step below runs as a job of its own (scripts/lib.sh), so that the
# script's end, whatever it is, ends everything it started.
jobs_trap
# What only the tests need: GoogleTest, Google Benchmark (the benchmarks are
# built so that they keep compiling), Chromium (the HTML report is loaded in a
# real browser), clang with its sanitizer and libFuzzer runtimes (the sanitizer
# build: the C++ tests under the sanitizers and the fuzz targets), all of one
# version, and that version's symbolizer for their reports.
apt_install libgtest-dev libgmock-dev libbenchmark-dev chromium clang-14 libclang-rt-14-dev llvm-14

JOBS="$(nproc)"

# The sanitizer build, its C++ tests and the fuzzing (scripts/sanitizers.sh)
# need nothing of the plain build, so they start now and go on beside it, at
# a lower priority: they take what the plain build and the tests leave (the
# Python tests mostly wait on their servers and children), and the tests'
# servers and clients, which have time limits, are not starved by them. Their
# output is shown once they are done.
mkdir -p build-fuzz
step "sanitizer build, its C++ tests and fuzzing: started beside the rest"
job_start nice -n 10 bash scripts/sanitizers.sh >build-fuzz/sanitizers.log 2>&1
sanitizers=$JOB

# The plain build is the package's build too: pip builds the engine, the
# module and the C++ tests in build-tests and installs the package from it,
# with its test tools, into .venv. The engine is compiled once for both, at
# the optimisation a user's pip install compiles it with (Release), with line
# tables (-g1) for the tests' reports: a backtrace names files and lines. The
# full debug information (-g) would take two thirds more to compile, for the
# values of variables, which no report shows.
step "package and C++ tests: build (GCC, Release)"
job_run .venv/bin/python -m pip install -q ".[test]" -C build-dir=build-tests -C cmake.build-type=Release \
  -C cmake.define.CMAKE_CXX_FLAGS=-g1 \
  -C cmake.define.KORVEX_BUILD_TESTS=ON -C cmake.define.KORVEX_WERROR=ON

# The C++ tests and the Python tests each run with /etc/hosts and the trust
# store as copies of their own, in a mount namespace of their own
# (tests/cli/machine.py; pytest makes it as it starts, tests/conftest.py):
# what a test maps or trusts there reaches no other run on the machine, and
# no run waits for another.
step "C++ tests"
job_run python3 tests/cli/machine.py ctest --test-dir build-tests --output-on-failure -j "$JOBS" --timeout "$TEST_TIMEOUT"

# The Python tests run against the package installed into .venv above. Their
# own settings (pyproject.toml) give each test the same time limit and have a
# test that skips say why; under CI, a test that cannot run fails instead.
py_tests=()
for d in tests/python tests/cli; do
  if compgen -G "$d/test_*.py" >/dev/null; then py_tests+=("$d"); fi
done
step "Python tests"
job_run .venv/bin/python -m pytest -q -p no:cacheprovider "${py_tests[@]}"

step "waiting for the sanitizer build, its C++ tests and fuzzing"
status=0
job_wait "$sanitizers" || status=$?
cat build-fuzz/sanitizers.log
if [ "$status" -ne 0 ]; then
  echo "the sanitizer build, its C++ tests or the fuzzing failed; the output above is in build-fuzz/sanitizers.log"
  exit 1
fi
step "done"
