#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them for a bounded time from their
# seeds: the robots.txt sample in tests/data/robots and the small hand-written
# seeds in fuzz/seeds. The targets run at the same time, each in a process of
# its own with the same time and options, no more at once than the machine
# has cores; each writes its own log to build-fuzz/logs/<target>.log. What a
# run discovers goes to a scratch folder that is removed afterwards; an input
# that fails a target is kept in build-fuzz/findings/ and makes the script
# fail once every target has run.
#
#   FUZZ_SECONDS  seconds per target (default 45)
#   FUZZ_TARGETS  the targets to run (default: all), e.g. "parser url"
#   FUZZ_JOBS     targets run at once (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-45}"
jobs="${FUZZ_JOBS:-$(nproc)}"

CXX="${FUZZ_CXX:-clang++}" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEX_BUILD_PYTHON=OFF -DKORVEX_BUILD_TESTS=OFF -DKORVEX_FUZZ=ON -DKORVEX_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets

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
scratch="$(mktemp -d)"
logs="build-fuzz/logs"
trap 'rm -rf "$scratch"' EXIT
# An interrupted script takes the targets it started with it.
trap 'kill $(jobs -p) 2>/dev/null; exit 130' INT TERM
mkdir -p build-fuzz/findings "$logs"

# Runs one target; its exit status is kept beside its log.
fuzz_one() {
  local t="$1"
  mkdir -p "$scratch/$t"
  local status=0
  # shellcheck disable=SC2086  # the seed folders are a word list
  build-fuzz/fuzz/fuzz_"$t" "$scratch/$t" ${seeds[$t]} \
    -max_total_time="$seconds" -max_len="${max_len[$t]}" -dict="fuzz/dicts/${dict[$t]}.dict" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$t-" >"$logs/$t.log" 2>&1 || status=$?
  echo "$status" >"$scratch/$t.status"
}

echo "fuzzing $(wc -w <<<"$targets") target(s) for ${seconds}s each, $jobs at a time"
running=0
for t in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait

failed=()
for t in $targets; do
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -n 1)"
  coverage="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$logs/$t.log" | tail -n 1 || true)"
  echo "$t: ${runs:-?} runs, ${coverage:-no coverage line}"
  if [ "$(cat "$scratch/$t.status" 2>/dev/null || echo 1)" != 0 ]; then
    failed+=("$t")
    tail -n 60 "$logs/$t.log"
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that found a failing input: ${failed[*]} (inputs in build-fuzz/findings/, logs in $logs/)"
  exit 1
fi
