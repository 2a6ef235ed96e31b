#!/usr/bin/env bash
# What the test command runs under AddressSanitizer and
# UndefinedBehaviorSanitizer, in the one clang build build-fuzz
# (scripts/lib.sh): builds the engine, its C++ tests, its fuzz targets and the
# benchmarks (which only have to keep compiling), runs the C++ tests, then
# fuzzes every target a little (scripts/fuzz.sh). scripts/test.sh installs
# what it needs and runs it beside the plain build and its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
# Every step runs as a job of its own, which the script's end takes with it.
jobs_trap

JOBS="$(nproc)"
# c-ares 1.34's source, when the system has no c-ares that new (scripts/lib.sh).
fetch_cares_source
step "sanitizer build (clang)"
job_run "${FUZZ_CONFIGURE[@]}" -DKORVEX_BUILD_TESTS=ON -DKORVEX_BUILD_BENCH=ON >/dev/null
job_run cmake --build build-fuzz -j "$JOBS"

# In a mount namespace of their own, as in scripts/test.sh.
step "C++ tests under the sanitizers"
use_llvm_symbolizer
ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  job_run python3 tests/cli/machine.py ctest --test-dir build-fuzz --output-on-failure -j "$JOBS" --timeout "$TEST_TIMEOUT"

# Every landing is fuzzed a little: each target for FUZZ_SECONDS (45 s), in
# the same private copies (the HTTP target's "www." retry finds its name in
# the run's own /etc/hosts, never asks a name server).
step "fuzzing"
job_run python3 tests/cli/machine.py bash scripts/fuzz.sh
step "sanitizer build, its C++ tests and fuzzing: done"
