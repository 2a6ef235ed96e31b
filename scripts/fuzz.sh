#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seeds:
# the robots.txt sample in tests/data/robots and the small hand-written seeds
# in fuzz/seeds. What a run discovers goes to a scratch folder that is
# removed afterwards; an input that fails a target is kept in
# build-fuzz/findings/ and makes the script fail once every target has run.
#
#   FUZZ_SECONDS  seconds per target (default 45)
#   FUZZ_TARGETS  the targets to run (default: all), e.g. "parser url"
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-45}"
jobs="$(nproc)"

CXX="${FUZZ_CXX:-clang++}" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKORVEX_BUILD_PYTHON=OFF -DKORVEX_BUILD_TESTS=OFF -DKORVEX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets

robots=""
[ -d tests/data/robots ] && robots="tests/data/robots"

# target: dictionary, longest input, seed folders
declare -A dict=([parser]=robots [audit]=robots [options]=options [config]=toml [url]=url [matcher]=matcher
                 [diff]=robots)
declare -A max_len=([parser]=32768 [audit]=8192 [options]=4096 [config]=8192 [url]=1024 [matcher]=2048
                    [diff]=8192)
declare -A seeds=([parser]="$robots" [audit]="$robots" [options]="fuzz/seeds/options"
                  [config]="fuzz/seeds/config" [url]="fuzz/seeds/url" [matcher]="fuzz/seeds/matcher"
                  [diff]="fuzz/seeds/diff $robots")

targets="${FUZZ_TARGETS:-parser audit options config url matcher diff}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/findings
failed=()
for t in $targets; do
  mkdir -p "$scratch/$t"
  echo "fuzzing $t for ${seconds}s"
  # shellcheck disable=SC2086  # the seed folders are a word list
  if ! build-fuzz/fuzz/fuzz_"$t" "$scratch/$t" ${seeds[$t]} \
      -max_total_time="$seconds" -max_len="${max_len[$t]}" -dict="fuzz/dicts/${dict[$t]}.dict" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$t-" >"$scratch/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$scratch/$t.log"
  fi
  grep -E "DONE|stat::number_of_executed_units" "$scratch/$t.log" || true
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that found a failing input: ${failed[*]} (inputs in build-fuzz/findings/)"
  exit 1
fi
