#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them for a bounded time from their
# seeds: the robots.txt sample in tests/data/robots and the small hand-written
# seeds in fuzz/seeds. The targets run at the same time, each in a process of
# its own with the same time and options, no more at once than the machine
# has cores; each writes its own log to build-fuzz/logs/<target>.log. What a
# run discovers goes to a scratch folder that is removed afterwards; an input
# that fails a target is kept in build-fuzz/findings/ and makes the script
# fail once every target has run. A target that cannot run here says so in
# its log and is reported as skipped, with its reason; under CI (the CI
# variable set) it fails instead, so that a passing run has fuzzed them all.
# Each target runs in a process group of its own (scripts/lib.sh), and the
# script's end, whatever it is, ends them all.
#
#   FUZZ_SECONDS  seconds per target (default 45)
#   FUZZ_TARGETS  the targets to run (default: all), e.g. "parser url"
#   FUZZ_JOBS     targets run at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh

seconds="${FUZZ_SECONDS:-45}"
jobs="${FUZZ_JOBS:-$(nproc)}"
scratch="$(mktemp -d)"
logs="build-fuzz/logs"
# The targets end first, then their scratch folder goes.
trap 'jobs_end; rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

use_llvm_symbolizer
# c-ares 1.34's source, when the system has no c-ares that new (scripts/lib.sh).
fetch_cares_source
# The test command builds the targets with its C++ tests, in the same build;
# such a build keeps its tests.
with_tests=OFF
if grep -qx 'KORVEX_BUILD_TESTS:BOOL=ON' build-fuzz/CMakeCache.txt 2>/dev/null; then with_tests=ON; fi
job_run "${FUZZ_CONFIGURE[@]}" -DKORVEX_BUILD_TESTS="$with_tests" >/dev/null
job_run cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets

robots=""
[ -d tests/data/robots ] && robots="tests/data/robots"

# target: dictionary, longest input, seed folders
declare -A dict=([parser]=robots [audit]=robots [options]=options [config]=toml [url]=url [matcher]=matcher
                 [diff]=robots [json]=json [args]=args [domain_list]=domain_list [site_list]=site_list [http]=http)
declare -A max_len=([parser]=32768 [audit]=8192 [options]=4096 [config]=8192 [url]=1024 [matcher]=2048
                    [diff]=8192 [json]=4096 [args]=1024 [domain_list]=4096 [site_list]=4096 [http]=4096)
declare -A seeds=([parser]="$robots" [audit]="$robots" [options]="fuzz/seeds/options"
                  [config]="fuzz/seeds/config" [url]="fuzz/seeds/url" [matcher]="fuzz/seeds/matcher"
                  [diff]="fuzz/seeds/diff $robots" [json]="fuzz/seeds/json fuzz/seeds/options fuzz/seeds/site_list"
                  [args]="fuzz/seeds/args" [domain_list]="fuzz/seeds/domain_list"
                  [site_list]="fuzz/seeds/site_list" [http]="fuzz/seeds/http")

targets="${FUZZ_TARGETS:-parser audit options config url matcher diff json args domain_list site_list http}"
mkdir -p build-fuzz/findings "$logs"

# Starts one target as a job; its exit status is kept beside its log once it
# ends. Beyond its own time, a target gets two minutes to finish its last
# input and write its statistics before it is stopped (in the foreground of
# its job, so that it stays in the job's process group).
declare -A target_of=()
fuzz_start() {
  local t="$1"
  mkdir -p "$scratch/$t"
  # shellcheck disable=SC2086  # the seed folders are a word list
  job_start timeout --foreground -k 10 $((seconds + 120)) build-fuzz/fuzz/fuzz_"$t" "$scratch/$t" ${seeds[$t]} \
    -max_total_time="$seconds" -max_len="${max_len[$t]}" -dict="fuzz/dicts/${dict[$t]}.dict" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$t-" >"$logs/$t.log" 2>&1
  target_of[$JOB]="$t"
}

# Waits for one target to end and keeps its status.
fuzz_wait_one() {
  local id status=0
  wait -n -p id "${!target_of[@]}" || status=$?
  job_forget "$id"
  echo "$status" >"$scratch/${target_of[$id]}.status"
  unset "target_of[$id]"
}

echo "fuzzing $(wc -w <<<"$targets") target(s) for ${seconds}s each, $jobs at a time"
for t in $targets; do
  if [ "${#target_of[@]}" -ge "$jobs" ]; then fuzz_wait_one; fi
  fuzz_start "$t"
done
while [ "${#target_of[@]}" -gt 0 ]; do fuzz_wait_one; done

failed=()
for t in $targets; do
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -n 1)"
  coverage="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$logs/$t.log" | tail -n 1 || true)"
  # A target that cannot run here says so in one line of its log.
  skipped="$(sed -n 's/^.*cannot run here: //p' "$logs/$t.log" | head -n 1)"
  if [ -n "$skipped" ]; then
    echo "$t: skipped: $skipped"
  else
    echo "$t: ${runs:-?} runs, ${coverage:-no coverage line}"
  fi
  if [ "$(cat "$scratch/$t.status" 2>/dev/null || echo 1)" != 0 ]; then
    failed+=("$t")
    tail -n 60 "$logs/$t.log"
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs they failed on in build-fuzz/findings/, logs in $logs/)"
  exit 1
fi
