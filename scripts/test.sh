#!/usr/bin/env bash
# Sets up, builds the test tree (Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, runs the concurrency tests
# under ThreadSanitizer, and fuzzes the parsers. Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

BUILD_DIR=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DTORVANE_SANITIZE=ON -DTORVANE_TESTS=ON -DTORVANE_BENCH=ON
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$JOBS" "$@"

# The concurrency tests again under ThreadSanitizer (the list is
# TORVANE_TSAN_TESTS in cmake/TorvaneUnits.cmake; only those are built). A
# reported race makes the test exit non-zero.
TSAN_DIR=${TSAN_DIR:-build/tsan}
cmake -S . -B "$TSAN_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE=Debug -DTORVANE_TSAN=ON -DTORVANE_TESTS=ON -DTORVANE_BENCH=OFF >/dev/null
cmake --build "$TSAN_DIR" -j "$JOBS" --target tsan_tests
TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1} suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir "$TSAN_DIR" --output-on-failure --no-tests=error -j "$JOBS" "$@"

# The fuzz targets need clang; build them when it is there and run each for a
# bounded time.
if command -v clang++ >/dev/null 2>&1 && [ -f fuzz/CMakeLists.txt ]; then
  FUZZ_DIR=${FUZZ_DIR:-build/fuzz}
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DFUZZ=ON -DTORVANE_TESTS=OFF -DTORVANE_BENCH=OFF >/dev/null
  cmake --build "$FUZZ_DIR" -j "$JOBS" --target fuzz_all
  # Each target is one process on one core: they run side by side, at most
  # JOBS at a time, and the first failure's log is printed.
  fuzz_one() {
    local f=$1 name corpus=()
    name=$(basename "$f")
    # Seed inputs (fuzz/seeds/<target>) are copied, so the run's finds stay
    # out of the tree.
    if [ -d "fuzz/seeds/$name" ]; then
      rm -rf "$FUZZ_DIR/corpus/$name" && mkdir -p "$FUZZ_DIR/corpus" && cp -r "fuzz/seeds/$name" "$FUZZ_DIR/corpus/$name"
      corpus=("$FUZZ_DIR/corpus/$name")
    fi
    echo "fuzzing $name: 200000 runs from a fixed seed"
    if "$f" -seed=1 -runs=200000 -max_total_time=300 -print_final_stats=0 -artifact_prefix="$FUZZ_DIR/$name-" "${corpus[@]}" >/dev/null 2>"$f.log"; then
      echo "fuzzed $name: clean"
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
  if compgen -G "$FUZZ_DIR/*.failed" >/dev/null; then exit 1; fi
fi
