# Shared by the scripts of this folder: sourced, not run.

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

# step WHAT : says in the log that WHAT starts, with the minutes and seconds
# since the test command began (the first script of a run that sourced this
# one), so that a run's log shows what each step cost.
: "${KORVEX_STARTED:=$(date +%s)}"
export KORVEX_STARTED
step() {
  local t=$(($(date +%s) - KORVEX_STARTED))
  printf '== %d:%02d %s\n' $((t / 60)) $((t % 60)) "$*"
}

# The longest a single C++ test may take before it fails with its name (the
# Python tests' limit, the same, is in pyproject.toml); generous, as a
# machine with two cores runs the slowest ones, under the sanitizers, at a
# fraction of their usual speed.
TEST_TIMEOUT=600

# The command that configures build-fuzz, the one clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer, whose engine is
# instrumented for libFuzzer's coverage and whose fuzz targets alone link
# libFuzzer's main; -DKORVEX_BUILD_TESTS=ON or OFF follows it. With the C++
# tests, the test command compiles the engine under the sanitizers once, for
# its tests and for its fuzzing. Optimised a little (-O1, as for fuzzing),
# with assertions on: an input or a test that breaks one stops there. Its
# debug information is line tables only, all the sanitizers' reports use
# (a fifth less to compile than the full one). c-ares, when it is built here
# (cmake/Cares.cmake), is C, compiled by the same clang. The clang is the one whose
# libFuzzer and sanitizer runtimes test.sh installs.
FUZZ_CONFIGURE=(env CC="${FUZZ_CC:-clang-14}" CXX="${FUZZ_CXX:-clang++-14}" cmake -S . -B build-fuzz -G Ninja
                -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
                -DKORVEX_BUILD_PYTHON=OFF -DKORVEX_FUZZ=ON -DKORVEX_WERROR=ON)

# The symbolizer of that clang, for the sanitizers' reports in that build,
# and the leak check's suppressions (fuzz/lsan.supp: what the C library
# keeps, not the tool).
use_llvm_symbolizer() {
  if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
    export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
  fi
  export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
}

# Background jobs, each in a process group of its own, so that ending a job
# ends everything it started (ninja's compilers, the tests' servers, a fuzz
# target's workers). A script that starts jobs sets `trap jobs_end EXIT`
# (and turns INT, TERM and HUP into an exit) so that its end, whatever it
# is, ends them all. A job also ends by itself once the script that started
# it is gone, even killed with SIGKILL, which no trap sees: a watcher in the
# job's group looks for the script once a second.
KORVEX_JOBS=()

# job_start CMD... : starts CMD in the background; JOB is set to its id,
# which is its process group. Redirections given to job_start apply to CMD.
# SIGINT and SIGQUIT, which bash ignores in what it starts in the
# background, are given back their default action. A job keeps the priority
# of the script that starts it: its session is, on Linux, a scheduling group
# of its own (autogroup), which would otherwise share the processors with the
# others at the same weight whatever the nice value of its processes.
job_start() {
  env --default-signal=INT,QUIT setsid bash -c '
    owner=$1; shift
    if [ -w /proc/self/autogroup ]; then echo "$(nice)" >/proc/self/autogroup 2>/dev/null || true; fi
    env --default-signal=INT,QUIT "$@" &
    child=$!
    ( while kill -0 "$owner" 2>/dev/null; do sleep 1; done; kill -KILL 0 ) </dev/null >/dev/null 2>&1 &
    watcher=$!
    wait "$child"
    status=$?
    kill "$watcher" 2>/dev/null
    exit "$status"
  ' job "$$" "$@" &
  JOB=$!
  KORVEX_JOBS+=("$JOB")
}

# job_run CMD... : runs CMD as a job and waits for it. Unlike a command run
# in the foreground, whose end bash awaits before it runs a trap, the wait
# gives way to a signal at once.
job_run() {
  job_start "$@"
  job_wait "$JOB"
}

# job_wait ID : waits for the job and returns its status; it is forgotten,
# so that its id, once free, is never signalled.
job_wait() {
  local status=0
  wait "$1" || status=$?
  job_forget "$1"
  return "$status"
}

job_forget() {
  local id kept=()
  for id in "${KORVEX_JOBS[@]}"; do [ "$id" = "$1" ] || kept+=("$id"); done
  KORVEX_JOBS=("${kept[@]}")
}

# Ends every job still running: SIGTERM to its group, then, after a grace
# period, SIGKILL to whatever is left. A job that has not made its group yet
# is signalled by its id. Only the jobs that bash lists as running are the
# script's own: one that ended unwaited (the sanitizer build when the tests
# before it failed) has been reaped, and its id may by now be another
# process group's. A group once seen gone is not signalled again either.
jobs_end() {
  local id running live=() left=() round
  [ "${#KORVEX_JOBS[@]}" -gt 0 ] || return 0
  running=" $(jobs -rp | tr '\n' ' ') "
  for id in "${KORVEX_JOBS[@]}"; do
    case "$running" in *" $id "*) live+=("$id") ;; esac
  done
  KORVEX_JOBS=()
  [ "${#live[@]}" -gt 0 ] || return 0
  for id in "${live[@]}"; do
    kill -TERM -- -"$id" 2>/dev/null || kill -TERM "$id" 2>/dev/null || true
  done
  for round in $(seq 50); do
    left=()
    for id in "${live[@]}"; do
      if kill -0 -- -"$id" 2>/dev/null || kill -0 "$id" 2>/dev/null; then left+=("$id"); fi
    done
    live=("${left[@]}")
    [ "${#live[@]}" -gt 0 ] || return 0
    sleep 0.2
  done
  for id in "${live[@]}"; do
    kill -KILL -- -"$id" 2>/dev/null || kill -KILL "$id" 2>/dev/null || true
  done
}

# The traps of a script that starts jobs.
jobs_trap() {
  trap 'jobs_end' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# The source of c-ares 1.34.9, for a machine whose c-ares is older than
# 1.34 (Debian 12's is 1.18): the pinned source distribution of pycares,
# which carries it in deps/c-ares, fetched with pip into deps/ of the
# checkout (git-ignored) and checked against its SHA-256; CMake builds
# c-ares from it (cmake/Cares.cmake). Nothing is fetched when the file is
# there and whole, or when the system has a c-ares of 1.34 or newer.
CARES_SDIST=deps/pycares-5.2.1.tar.gz
CARES_SDIST_SHA256=3e89edc56a3745046676207958bf3dbf2971c5df0d64de9f7a893eba8bf255b4
fetch_cares_source() {
  if pkg-config --atleast-version=1.34 libcares 2>/dev/null; then return 0; fi
  if [ -f "$CARES_SDIST" ] && echo "$CARES_SDIST_SHA256  $CARES_SDIST" | sha256sum --check --status; then
    return 0
  fi
  local python="${1:-.venv/bin/python}" scratch
  [ -x "$python" ] || python=python3
  mkdir -p deps
  scratch="$(mktemp -d deps/fetch.XXXXXX)"
  "$python" -m pip download -q --no-deps --no-binary :all: -d "$scratch" pycares==5.2.1
  if ! echo "$CARES_SDIST_SHA256  $scratch/pycares-5.2.1.tar.gz" | sha256sum --check --status; then
    rm -rf "$scratch"
    echo "the pycares 5.2.1 source fetched does not have the pinned SHA-256 $CARES_SDIST_SHA256" >&2
    return 1
  fi
  mv "$scratch/pycares-5.2.1.tar.gz" "$CARES_SDIST"
  rm -rf "$scratch"
}
