#!/usr/bin/env bash
# Sets up, builds the test tree (Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, runs the concurrency tests
# under ThreadSanitizer, and fuzzes the parsers. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase ends with a line of its wall time and the CPU time (user, system)
# its processes took, so a slow run shows where the time went.
phase_start=$SECONDS
phase_cpu=0
phase_times=$(mktemp)
trap 'rm -f "$phase_times"' EXIT
phase_done() {
  local now user sys
  # `times` runs in this shell (a subshell would count only its own children).
  times >"$phase_times"
  read -r user sys < <(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.1f %.1f\n", u[1] * 60 + u[2], s[1] * 60 + s[2] }' "$phase_times")
  now=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
  echo "== $1: $((SECONDS - phase_start)) s wall, $(awk -v n="$now" -v p="$phase_cpu" 'BEGIN { printf "%.0f", n - p }') s CPU (all phases so far: user $user s, system $sys s)"
  phase_start=$SECONDS
  phase_cpu=$now
}

bash scripts/setup.sh --tests
phase_done setup

# The C++ sources must be as the tree's .clang-format lays them out; a dry run
# lists every deviation and fails before anything is built
# (`clang-format -i FILE` mends one).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -- '*.cpp' '*.h'
else
  find src lib tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0
fi | xargs -0 -r -n 64 -P "$(nproc)" clang-format --dry-run --Werror
phase_done "format check"

# The node's Release binary as scripts/run.sh builds it, with the default
# compiler (GCC on Debian 12): the trees below are all built with clang, and
# a source that only GCC refuses would otherwise break the node's own start
# command unseen. CC and CXX are left out so that it is the default one.
env -u CC -u CXX BUILD_DIR="${RELEASE_DIR:-build/release}" bash scripts/build-node.sh
phase_done "build (node, Release)"

BUILD_DIR=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
# The tests spend most of their time waiting for the peers and processes they
# start (on one run the AddressSanitizer tests took 1840 s of test time and
# 540 s of CPU time), so CTest runs twice as many at a time as there are jobs.
CTEST_JOBS=${CTEST_JOBS:-$((JOBS * 2))}
# Under ThreadSanitizer the same tests are CPU-bound (every memory access is
# checked), and timers of the gossip and BGP tests stretch with the load: one
# test per job.
TSAN_CTEST_JOBS=${TSAN_CTEST_JOBS:-$JOBS}
# clang builds this tree in about half of GCC's CPU time, and its
# UndefinedBehaviorSanitizer leaves executables half the size that start in a
# third of the time: the test run starts a thousand of them.
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DTORVANE_SANITIZE=ON -DTORVANE_TESTS=ON -DTORVANE_BENCH=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
phase_done "build (AddressSanitizer)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$CTEST_JOBS" "$@"
phase_done "tests (AddressSanitizer)"

# The concurrency tests again under ThreadSanitizer (the list is
# TORVANE_TSAN_TESTS in cmake/TorvaneUnits.cmake; only those are built). A
# reported race makes the test exit non-zero. Built with clang, as the tree
# above.
TSAN_DIR=${TSAN_DIR:-build/tsan}
CC=clang CXX=clang++ cmake -S . -B "$TSAN_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DTORVANE_TSAN=ON -DTORVANE_TESTS=ON -DTORVANE_BENCH=OFF >/dev/null
cmake --build "$TSAN_DIR" -j "$JOBS" --target tsan_tests
phase_done "build (ThreadSanitizer)"
TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1} suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir "$TSAN_DIR" --output-on-failure --no-tests=error -j "$TSAN_CTEST_JOBS" "$@"
phase_done "tests (ThreadSanitizer)"

# The fuzz targets need clang; build them when it is there and run each for a
# bounded time.
if command -v clang++ >/dev/null 2>&1 && [ -f fuzz/CMakeLists.txt ]; then
  FUZZ_DIR=${FUZZ_DIR:-build/fuzz}
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DFUZZ=ON -DTORVANE_TESTS=OFF -DTORVANE_BENCH=OFF >/dev/null
  cmake --build "$FUZZ_DIR" -j "$JOBS" --target fuzz_all
  phase_done "build (fuzz targets)"
  # Each target is one process on one core: they run side by side, at most
  # JOBS at a time, and the first failure's log is printed. Every target
  # first runs each of its seeds, then fuzzes from a fixed seed for
  # FUZZ_RUNS inputs or FUZZ_SECONDS, whichever comes first.
  FUZZ_RUNS=${FUZZ_RUNS:-200000}
  FUZZ_SECONDS=${FUZZ_SECONDS:-60}
  fuzz_one() {
    local f=$1 name corpus=()
    name=$(basename "$f")
    # Seed inputs (fuzz/seeds/<target>) are copied, so the run's finds stay
    # out of the tree.
    if [ -d "fuzz/seeds/$name" ]; then
      rm -rf "$FUZZ_DIR/corpus/$name" && mkdir -p "$FUZZ_DIR/corpus" && cp -r "fuzz/seeds/$name" "$FUZZ_DIR/corpus/$name"
      corpus=("$FUZZ_DIR/corpus/$name")
    fi
    echo "fuzzing $name: its seeds, then $FUZZ_RUNS runs or $FUZZ_SECONDS s from a fixed seed"
    if "$f" -seed=1 -runs="$FUZZ_RUNS" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -artifact_prefix="$FUZZ_DIR/$name-" "${corpus[@]}" >/dev/null 2>"$f.log"; then
      echo "fuzzed $name: clean, $(grep -o 'number_of_executed_units: [0-9]*' "$f.log" | grep -o '[0-9]*$') inputs"
    else
      echo "fuzzing $name failed:"
      cat "$f.log"
      touch "$FUZZ_DIR/$name.failed"
      return 1
    fi
  }
  rm -f "$FUZZ_DIR"/*.failed
  for f in "$FUZZ_DIR"/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
    fuzz_one "$f" &
  done
  wait
  phase_done "fuzzing"
  if compgen -G "$FUZZ_DIR/*.failed" >/dev/null; then exit 1; fi
fi
